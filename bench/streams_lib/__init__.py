"""Shared parts of bench/streams and bench/ceiling: the namespace's test camera, the clients'
commands and runs, and the counts each client prints."""
