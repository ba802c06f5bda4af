"""Training helpers for models fitted on coresets."""
