# A load from a server that may have only just been started: while its port refuses the connection, the load is
# tried again, as a reader presses reload, until a bound passes; any other failure ends it at once.
import sys
import time

LIMIT_SECONDS = 10


def refused(error):
    # urllib wraps the refusal in a URLError; Chromium names it in the message its driver passes on.
    if isinstance(error, ConnectionRefusedError) or isinstance(getattr(error, "reason", None), ConnectionRefusedError):
        return True
    return "net::ERR_CONNECTION_REFUSED" in str(getattr(error, "msg", "") or "")


def retried(load, limit=LIMIT_SECONDS):
    """What load() returns, once the server no longer refuses it."""
    end = time.monotonic() + limit
    told = False
    while True:
        try:
            return load()
        except Exception as error:
            if not refused(error) or time.monotonic() >= end:
                raise
            if not told:
                # Said once, so that a test can tell that the load was refused and asked again.
                print("refused; asking again", file=sys.stderr, flush=True)
                told = True
        time.sleep(0.1)
