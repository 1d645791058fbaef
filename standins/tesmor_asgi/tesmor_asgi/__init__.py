"""Stand-in for the framework's in-house ``tesmor_asgi`` library.

It serves a Tesmor application over ASGI: the framework's Django site, with
an optional FastAPI application in front of it for fast JSON endpoints, run
by uvicorn (with httptools). ``create_app`` builds the ASGI application and
``serve`` runs it. The web packages are imported only when used.
"""
import os

SETTINGS_MODULE = "tesmor.server.server.settings"


def create_app(api=None, settings_module=None):
    """The ASGI application: ``api`` (a FastAPI application, a new one when
    None) answers its own routes and hands every other path to Django."""
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", settings_module or SETTINGS_MODULE)
    from django.core.asgi import get_asgi_application
    from fastapi import FastAPI

    django_app = get_asgi_application()
    app = api if api is not None else FastAPI(docs_url=None, redoc_url=None, openapi_url=None)

    @app.get("/api/ping")
    def ping():
        return {"ok": True}

    app.mount("/", django_app)
    return app


def serve(host="127.0.0.1", port=8000, app=None, log_level="warning"):
    """Runs the application with uvicorn until it is stopped."""
    import uvicorn

    uvicorn.run(app if app is not None else create_app(), host=host, port=port,
                http="httptools", log_level=log_level)
