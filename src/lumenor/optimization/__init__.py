"""Circuit optimisation passes, the IonQ native compiler, caches and schedulers."""
