import platform

from django.http import JsonResponse


def summary(request):
    """What the application runs on."""
    return JsonResponse({"python": platform.python_version(), "system": platform.system()})
