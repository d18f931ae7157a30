"""A PIN is unique per company, and overall among persons without a company, on MariaDB too
(see mysite.base.conditional_unique); the other databases enforce both already."""
from django.db import migrations

from mysite.base.conditional_unique import ConditionalUniqueOnMariaDB


class Migration(migrations.Migration):

    dependencies = [
        ("personnel", "0003_exact_pin"),
    ]

    operations = [
        ConditionalUniqueOnMariaDB(
            model_name="employee",
            conditions={
                "personnel_employee_pin_no_company": "`company_id` IS NULL",
                "personnel_employee_pin_per_company": "`company_id` IS NOT NULL",
            },
        ),
    ]
