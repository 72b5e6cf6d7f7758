"""Pieces of tools/relay, the impairment relay between the test camera and vidsonde."""
