"""Scheduled tasks of the project.

Each app's configuration registers example_job as a job that runs once a
minute; write your own jobs here and register them the same way.
"""
import logging
from datetime import datetime

logger = logging.getLogger(__name__)


def example_job():
    """Example scheduled task: records that it ran."""
    logger.info("example_job ran at %s", datetime.now().isoformat(timespec="seconds"))
    return True
