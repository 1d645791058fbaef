from django.apps import AppConfig


class HomeConfig(AppConfig):
    name = 'vantorelle.home'
    default_auto_field = 'django.db.models.BigAutoField'

    def ready(self):
        from vantorelle import receiver

        receiver.connect()
