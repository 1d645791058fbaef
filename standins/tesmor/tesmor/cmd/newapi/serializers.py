"""Turns Example records into JSON-ready data and checks incoming data."""
from tesmor.server.core import models


class ExampleSerializer:
    fields = ("id", "name", "description", "created_at")
    writable = ("name", "description")

    def __init__(self, instance=None, data=None, many=False):
        self.instance = instance
        self.initial_data = data
        self.many = many
        self.errors = {}

    def _one(self, record):
        out = {}
        for field in self.fields:
            value = getattr(record, field)
            out[field] = value.isoformat() if hasattr(value, "isoformat") else value
        return out

    @property
    def data(self):
        if self.many:
            return [self._one(record) for record in self.instance]
        return self._one(self.instance)

    def is_valid(self):
        data = self.initial_data or {}
        self.errors = {}
        name = data.get("name")
        if not isinstance(name, str) or not name.strip():
            self.errors["name"] = "This field is required."
        elif len(name) > models.Example._meta.get_field("name").max_length:
            self.errors["name"] = "Ensure this field has no more than 100 characters."
        return not self.errors

    def save(self):
        values = {k: self.initial_data[k] for k in self.writable if k in self.initial_data}
        if self.instance is None:
            self.instance = models.Example.objects.create(**values)
        else:
            for key, value in values.items():
                setattr(self.instance, key, value)
            self.instance.save()
        return self.instance
