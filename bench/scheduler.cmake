# benchmark scheduler
