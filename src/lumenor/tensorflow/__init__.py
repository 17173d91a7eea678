"""TensorFlow and Keras integration."""
