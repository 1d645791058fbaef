from django.contrib import admin  # noqa: F401

# Register this app's models with the admin site here.
