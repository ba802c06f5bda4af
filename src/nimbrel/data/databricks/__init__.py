"""Databricks SQL warehouse access; the connector itself is loaded on first use."""
