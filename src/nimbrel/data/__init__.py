"""Data intake and storage: data managers, Databricks access and storage back-ends."""
