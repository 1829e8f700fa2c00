# benchmark http
