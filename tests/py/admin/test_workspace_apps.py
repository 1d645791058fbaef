"""The framework's settings pick up the workspace's project apps from apps.json."""
import json

import pytest

from tesmor_testing.admin import run_python

# An app configuration as the app generator writes it: it registers a job
# through the framework's models and imports its signals when Django starts.
APPS_PY = """\
from django.apps import AppConfig

ARGS_MAP = {
    'cron': ['year', 'month', 'day', 'week', 'day_of_week', 'hour', 'minute', 'second', 'start_date', 'end_date', 'timezone'],
    'interval': ['weeks', 'days', 'hours', 'minutes', 'seconds', 'start_date', 'end_date', 'timezone'],
    'date': ['run_date', 'timezone']
}

class OrderConfig(AppConfig):
    name = 'vantorelle.order'

    def ready(self):
        from tesmor.server.core.signal import tesmor_signals, tesmor_data_signals
        from tesmor.server.core.models import JobList
        import json

        try:
            JobList.objects.get_or_create(
                job_id='example_job',
                defaults={
                    'module_name': 'vantorelle.task',
                    'func_name': 'example_job',
                    'trigger': 'interval',
                    'configuration': json.dumps({'minutes': 1}),
                    'description': 'Example scheduled task - Executed once every 1 minute',
                    'type': True,
                }
            )
        except:
            pass
"""

REPORT = """
migrate()
from django.conf import settings
from tesmor.server.core.models import JobList
print([a for a in settings.INSTALLED_APPS if a.startswith('vantorelle')])
print(list(JobList.objects.values_list('job_id', 'trigger', 'configuration', 'type')))
"""


@pytest.fixture
def project_ws(workspace):
    app = workspace / "vantorelle" / "order"
    app.mkdir(parents=True)
    (workspace / "vantorelle" / "__init__.py").write_text("")
    (app / "__init__.py").write_text("")
    (app / "apps.py").write_text(APPS_PY)
    return workspace


@pytest.mark.parametrize("listing", [
    ["vantorelle.order", "vantorelle.gone", "vantorelle.order"],
    {"apps": [{"name": "vantorelle.order"}, {"name": "vantorelle.gone"}, 7]},
])
def test_listed_apps_are_installed_and_their_ready_hook_works(project_ws, listing):
    (project_ws / "apps.json").write_text(json.dumps(listing))
    first = run_python(project_ws, REPORT)
    # The first start runs before the job table exists: the hook swallows it.
    assert first.stdout.splitlines()[-2:] == ["['vantorelle.order']", "[]"]
    assert "'vantorelle.gone'" in first.stderr  # the unimportable app is skipped with a warning
    second = run_python(project_ws, REPORT).stdout.splitlines()
    assert second[-2:] == ["['vantorelle.order']", """[('example_job', 'interval', '{"minutes": 1}', True)]"""]


@pytest.mark.parametrize("content", ["{not json", '"just text"', ""])
def test_unusable_apps_json_adds_no_apps(project_ws, content):
    (project_ws / "apps.json").write_text(content)
    assert run_python(project_ws, REPORT).stdout.splitlines()[-2:] == ["[]", "[]"]
