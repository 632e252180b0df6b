"""Bounded waits for the scripts that drive real programs."""
import time


def wait_until(predicate, what, seconds, logs):
    """predicate()'s first true value within `seconds`; RuntimeError naming `what` and the
    directory of `logs` otherwise."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("gave up waiting for " + what + "; logs in " + logs)
