// Remove this file once the module has its own sources.
