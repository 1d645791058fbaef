from django.contrib import admin

from vantorelle.home.models import Note

admin.site.register(Note)
