# benchmark db_pool
