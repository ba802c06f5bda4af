"""Services: a coreset built over the user's data, a model trained on it, and
the service saved and loaded as a whole; their records and helpers."""
