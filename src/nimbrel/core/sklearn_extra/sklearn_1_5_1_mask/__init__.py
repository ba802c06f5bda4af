"""The scikit-learn base classes the package's own estimators derive from."""
