#!/usr/bin/python3
# Headless Chromium through Selenium. Prints each page's rendered text after a marker line:
#   browserPages.py PROFILE_DIR URL...
# or fills in the setup page's form, presses its save button and prints the status text the page then shows:
#   browserPages.py PROFILE_DIR --setup URL name=value...
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from heldPort import held_port
from refusedRetry import retried


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", port=held_port()), options=options)
    driver.set_page_load_timeout(20)
    return driver


def show_pages(driver, urls):
    for url in urls:
        retried(lambda: driver.get(url))
        print("=== " + url)
        print("title: " + driver.title)
        print(driver.find_element("tag name", "body").text)


def run_setup(driver, url, fields):
    retried(lambda: driver.get(url))
    for field in fields:
        name, value = field.split("=", 1)
        box = driver.find_element("name", name)
        box.clear()
        box.send_keys(value)
    driver.find_element("css selector", "input[type=submit]").click()
    status = ""
    for _ in range(100):
        status = driver.find_element("id", "status").text
        if status:
            break
        time.sleep(0.1)
    print("status: " + status)


def main():
    driver = browser(sys.argv[1])
    try:
        if sys.argv[2] == "--setup":
            run_setup(driver, sys.argv[3], sys.argv[4:])
        else:
            show_pages(driver, sys.argv[2:])
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
