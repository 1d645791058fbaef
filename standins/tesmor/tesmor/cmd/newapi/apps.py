from django.apps import AppConfig


class ExampleConfig(AppConfig):
    name = 'newapi'
    default_auto_field = 'django.db.models.BigAutoField'
