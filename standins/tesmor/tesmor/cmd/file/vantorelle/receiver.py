"""Signal receivers of the project. connect() is called once the apps are
ready; add receivers for your own models here."""
import logging

from django.db.models.signals import post_migrate

logger = logging.getLogger(__name__)


def on_post_migrate(sender, app_config=None, **kwargs):
    if app_config is not None and app_config.name.startswith("vantorelle."):
        logger.info("database ready for %s", app_config.name)


def connect():
    post_migrate.connect(on_post_migrate, dispatch_uid="vantorelle.receiver.post_migrate")
