"""Version-control helpers of the service: the per-host cache of working copies."""
