from django.contrib import admin

from .models import JobList

admin.site.register(JobList)
