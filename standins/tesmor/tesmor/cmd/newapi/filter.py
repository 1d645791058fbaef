"""Query filters of the Example API."""
from tesmor.server.core import models


class ExampleFilter:
    """Narrows Example records by the request's query parameters."""

    def __init__(self, params, queryset=None):
        self.params = params
        self.queryset = queryset if queryset is not None else models.Example.objects.all()

    @property
    def qs(self):
        queryset = self.queryset
        name = self.params.get("name")
        if name:
            queryset = queryset.filter(name__icontains=name)
        return queryset
