"""Clients of the task box: the request protocol and the service clients."""
