from django.apps import AppConfig


class ReportsConfig(AppConfig):
    name = 'vantorelle2.reports'
    default_auto_field = 'django.db.models.BigAutoField'
