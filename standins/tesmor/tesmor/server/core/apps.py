from django.apps import AppConfig


class CoreConfig(AppConfig):
    name = "tesmor.server.core"
    # A label of its own, so a project app named "core" does not clash.
    label = "tesmor_core"
    default_auto_field = "django.db.models.BigAutoField"
