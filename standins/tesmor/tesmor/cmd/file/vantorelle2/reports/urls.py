from django.urls import path

from vantorelle2.reports import views

urlpatterns = [
    path('', views.summary, name='reports-summary'),
]
