// Hourly averaging of CSV logs into daily data files and graph pages.
#pragma once

// Averages the log `name` (cut in place to 16 characters) per hour from the day `date`
// (YYYY/MM/DD; "2000/01/01" means the whole log) into data/YYMMDD_<name>, draws each day's page
// and points htdocs/<name>.html at the newest one written.  Each hour is the mean of the lines
// stamped with it wherever they stand in the log (a clock set back), a day file ends at the
// latest hour of its lines, and a day that cannot be written stops no other.  Kinds of value
// columns 1..3 (8 = none).  -1 when the first kind is 8 or a time stamp is invalid (the days
// read before it are written), else 0.  Progress goes to data/log.txt, when it can be written.
int compress_data(const char* date, char* name, int kind1, int kind2, int kind3);
