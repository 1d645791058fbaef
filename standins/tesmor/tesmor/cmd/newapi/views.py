"""HTTP views of the Example API: list and create, read and delete."""
import json

from django.http import JsonResponse
from django.shortcuts import get_object_or_404
from django.views.decorators.http import require_http_methods

from tesmor.server.core import models, serializers, filter


@require_http_methods(["GET", "POST"])
def example_list(request):
    if request.method == "POST":
        try:
            data = json.loads(request.body or b"{}")
        except ValueError:
            return JsonResponse({"detail": "Body must be JSON."}, status=400)
        serializer = serializers.ExampleSerializer(data=data)
        if not serializer.is_valid():
            return JsonResponse(serializer.errors, status=400)
        record = serializer.save()
        return JsonResponse(serializers.ExampleSerializer(record).data, status=201)
    records = filter.ExampleFilter(request.GET).qs
    return JsonResponse(serializers.ExampleSerializer(records, many=True).data, safe=False)


@require_http_methods(["GET", "DELETE"])
def example_detail(request, pk):
    record = get_object_or_404(models.Example, pk=pk)
    if request.method == "DELETE":
        record.delete()
        return JsonResponse({}, status=204)
    return JsonResponse(serializers.ExampleSerializer(record).data)
