// Implemented by the logging module.
