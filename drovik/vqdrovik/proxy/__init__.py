"""Server-side task objects."""
