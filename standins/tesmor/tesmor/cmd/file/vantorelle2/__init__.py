"""A second project package: keep a separate part of the application here
(its apps are discovered like those of vantorelle)."""
