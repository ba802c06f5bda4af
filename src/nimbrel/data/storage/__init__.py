"""Storage back-ends for local and cloud paths, reached through ``StorageManager``."""
