// The display thread: shows the newest record on the LCD and, once a minute,
// sets the system clock from the board's time.
#pragma once

void *thread_disp(void *arg);

// The display thread leaves the LCD alone until start-up has written its
// last progress mark and calls this; the two never send at the same time.
void thread_disp_lcd_release();
