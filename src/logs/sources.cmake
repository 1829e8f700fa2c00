# log_init and the rolling file sink: add their .cpp files to brisvane_startup here with target_sources().
