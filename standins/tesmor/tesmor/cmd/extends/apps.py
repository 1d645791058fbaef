from django.apps import AppConfig


class ExtendsConfig(AppConfig):
    name = 'extends'
    default_auto_field = 'django.db.models.BigAutoField'
