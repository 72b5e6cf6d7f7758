"""Shared parts of bench/monitor and bench/monitor-soak: the namespace, the test cameras, the
scrapes and the process figures."""
