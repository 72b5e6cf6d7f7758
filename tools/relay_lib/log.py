"""Event lines on standard output, one flushed line each."""


def log(text):
    print(f"relay: {text}", flush=True)
