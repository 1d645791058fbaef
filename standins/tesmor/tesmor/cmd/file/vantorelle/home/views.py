from django.http import JsonResponse

from vantorelle.home.models import Note


def index(request):
    """The application's greeting and its latest notes."""
    notes = [{"id": n.id, "title": n.title} for n in Note.objects.all()[:20]]
    return JsonResponse({"app": "vantorelle", "notes": notes})
