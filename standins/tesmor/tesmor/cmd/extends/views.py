from django.http import JsonResponse


def index(request):
    """Answers with the app's name; replace with the app's own views."""
    return JsonResponse({"app": request.resolver_match.app_name or __package__})
