"""Pieces of the service's web layer that other processes share."""
