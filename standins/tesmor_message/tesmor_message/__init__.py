"""Stand-in for the framework's in-house ``tesmor_message`` library.

An in-process message hub between the parts of a Tesmor application (the
server, scheduled tasks, the desktop window): ``subscribe`` a callback to a
topic, ``publish`` a JSON-serialisable payload to it. Every callback of the
topic gets the payload; one that raises is logged and does not stop the
others. ``dumps`` gives the payload's JSON text (orjson when installed).
"""
import json
import logging
import threading

logger = logging.getLogger(__name__)

_lock = threading.Lock()
_subscribers = {}


def subscribe(topic, callback):
    """Registers callback(topic, payload); returns a function that removes it."""
    with _lock:
        _subscribers.setdefault(topic, []).append(callback)

    def unsubscribe():
        with _lock:
            callbacks = _subscribers.get(topic, [])
            if callback in callbacks:
                callbacks.remove(callback)

    return unsubscribe


def publish(topic, payload=None):
    """Delivers payload to the topic's callbacks; returns how many got it."""
    dumps(payload)  # refuse what could not cross a process boundary
    with _lock:
        callbacks = list(_subscribers.get(topic, []))
    delivered = 0
    for callback in callbacks:
        try:
            callback(topic, payload)
            delivered += 1
        except Exception:
            logger.exception("subscriber of %r failed", topic)
    return delivered


def dumps(payload):
    """The payload as JSON text."""
    try:
        import orjson
    except ImportError:
        return json.dumps(payload, ensure_ascii=False)
    return orjson.dumps(payload).decode("utf-8")
