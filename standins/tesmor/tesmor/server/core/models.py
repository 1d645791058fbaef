"""The framework's own tables."""
from django.db import models


class JobList(models.Model):
    """A scheduled job that an app registers when it starts."""

    job_id = models.CharField(max_length=255, unique=True)
    module_name = models.CharField(max_length=255)
    func_name = models.CharField(max_length=255)
    trigger = models.CharField(max_length=32)
    # JSON text with the trigger's arguments, e.g. {"minutes": 1}.
    configuration = models.TextField(default="{}")
    description = models.TextField(blank=True, default="")
    # Whether the job is enabled.
    type = models.BooleanField(default=True)

    def __str__(self):
        return self.job_id
