"""The reference loop for mysql_store_bench: the same rows inserted with
pymysql, a parameterised insert and a commit per row. Prints the seconds
taken by each row, one per line."""
import sys
import time

import pymysql

host, port, user, password, database, table, count = sys.argv[1:8]
count = int(count)
connection = pymysql.connect(host=host, port=int(port), user=user, password=password,
                             database=database, charset="utf8mb4", autocommit=False)
statement = ("INSERT INTO `" + table.replace("`", "``") +
             "` (`datum`,`teza`,`enota`,`koda`) VALUES (%s,%s,%s,%s)")
seconds = []
with connection.cursor() as cursor:
    for i in range(count):
        start = time.perf_counter()
        cursor.execute(statement, ("2024-03-05 14:07:09", "%d.%02d" % (i % 1000, i % 100),
                                   "kg", "A%05d" % i))
        connection.commit()
        seconds.append(time.perf_counter() - start)
print("\n".join(str(s) for s in seconds))
connection.close()
