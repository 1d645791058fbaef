from django.urls import path

from vantorelle.home import views

urlpatterns = [
    path('', views.index, name='home-index'),
]
