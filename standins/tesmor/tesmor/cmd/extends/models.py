from django.db import models

# Models of this app. After changing them, run "manage.py makemigrations".
