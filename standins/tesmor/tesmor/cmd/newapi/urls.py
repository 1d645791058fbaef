from django.urls import path

from tesmor.server.function import example

urlpatterns = [
    path('example/', example.example_list, name='example-list'),
    path('example/<int:pk>/', example.example_detail, name='example-detail'),
]
