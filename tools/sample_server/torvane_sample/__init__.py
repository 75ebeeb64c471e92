"""Sample management server for Torvane's client tests."""
