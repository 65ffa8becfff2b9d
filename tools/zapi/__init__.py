"""The schema compiler: parser, model and back ends."""
