"""The project's own Python: facts that tools and tests share."""
