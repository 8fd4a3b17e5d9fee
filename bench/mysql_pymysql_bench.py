"""The reference loop for mysql_store_bench: the same rows inserted with
pymysql, a parameterised insert and a commit per row; with a limit above 0
the same two retention statements as the store's before each insert. Prints
the seconds taken by each row, one per line."""
import sys
import time

import pymysql

host, port, user, password, database, table, count, limit = sys.argv[1:9]
count, limit = int(count), int(limit)
connection = pymysql.connect(host=host, port=int(port), user=user, password=password,
                             database=database, charset="utf8mb4", autocommit=False)
quoted = "`" + table.replace("`", "``") + "`"
statement = "INSERT INTO " + quoted + " (`datum`,`teza`,`enota`,`koda`) VALUES (%s,%s,%s,%s)"
keep = ("SET @quorin_keep_from = (SELECT CASE WHEN MAX(`id`) > %d THEN MAX(`id`) - %d END FROM %s)"
        % (limit, limit, quoted))
trim = "DELETE FROM " + quoted + " WHERE `id` < @quorin_keep_from"
seconds = []
with connection.cursor() as cursor:
    for i in range(count):
        start = time.perf_counter()
        if limit > 0:
            cursor.execute(keep)
            cursor.execute(trim)
        cursor.execute(statement, ("2024-03-05 14:07:09", "%d.%02d" % (i % 1000, i % 100),
                                   "kg", "A%05d" % i))
        connection.commit()
        seconds.append(time.perf_counter() - start)
print("\n".join(str(s) for s in seconds))
connection.close()
