# benchmark output_capture
